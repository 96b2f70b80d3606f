#pragma once

#include <QAbstractButton>
#include <QComboBox>

// OK is offered only while the combo box shows an item: a cached value
// outside the list opens the box empty, and "nothing" must not go to the
// device as a code.
inline void acceptOnlyWithSelection(QComboBox *combo, QAbstractButton *ok)
{
    QObject::connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), ok,
                     [ok](int index) { ok->setEnabled(index >= 0); });
    ok->setEnabled(combo->currentIndex() >= 0);
}

// Selects item `value`, or nothing when the list has no such item.
inline void selectItemOrNone(QComboBox *combo, int value)
{
    combo->setCurrentIndex(value >= 0 && value < combo->count() ? value : -1);
}
