/*
 * Lists the units on a short-lived thread, joined before returning so that the captured references
 * stay valid.
 */
#include "unitlist.h"

#include <thread>

std::vector<UnitEntry> listUnitsOnBus(bool identify, const UnitChoice &filter)
{
    std::vector<UnitEntry> units;
    std::thread lister([&units, identify, &filter] {
        DeviceLink link;
        units = link.listUnits(identify, filter);
    });
    lister.join();
    return units;
}
