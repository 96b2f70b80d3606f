#include <QApplication>
#include <QDialog>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QDialog window;
    window.setWindowTitle("Lumetra Manager");
    window.setFixedSize(650, 609);
    window.show();
    return app.exec();
}
