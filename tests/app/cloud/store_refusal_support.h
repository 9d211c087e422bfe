#pragma once

// Makes a computer's store refuse the writes of the connection its fetches store through, as a data
// file that cannot be written (or a full disk) does. Compiled into the tests that use it
// (store_refusal_support.cpp), which reach the store's internals for it.

#include "app/cloud/cloud_sync_support.h"

namespace zorvel::test {

// Whether that connection answers every write with SQLite's read-only refusal from now on
// (`refused`) or takes writes again; true once set. Not on the connection's queue.
[[nodiscard]] bool setWritesRefused(Instance& instance, bool refused);

}  // namespace zorvel::test
