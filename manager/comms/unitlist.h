// The units on the bus, for a caller that drives no worker (kitectl list,
// the check for several units before a job starts).
#pragma once

#include "devicelink.h"

#include <vector>

// The listing of DeviceLink::listUnits, made on a thread of its own (USB
// I/O stays off the caller's thread) and returned when it is done.
std::vector<UnitEntry> listUnitsOnBus(bool identify, const UnitChoice &filter = UnitChoice());
