#pragma once

// How often kovGate::Open and Close were called; CountingGate.cpp stands in for the runtime's
// gate in the test that links it.
struct GateCalls {
    int opens = 0;
    int closes = 0;
};
extern GateCalls gateCalls;
