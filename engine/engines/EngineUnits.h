#pragma once
// Start and stop of the engine's units. libsigncore.so runs StartEngineUnits when it is
// loaded and StopEngineUnits when it is unloaded; tests that link the units call the same
// two functions. Each unit with process-wide state adds its start and stop calls here.

namespace korvel::signcore {

// Starts the units in their order; a second call before StopEngineUnits does nothing.
void StartEngineUnits();
// Stops the started units in the reverse order; nothing when they are not started.
void StopEngineUnits();
// True between StartEngineUnits and StopEngineUnits.
bool EngineUnitsStarted();

}  // namespace korvel::signcore
