#pragma once
// The library's clean-up before it is unloaded: each unit with process-wide CryptoAPI
// state (the binding, the wrapper pool, the key-cache thread, the provider caches)
// registers its finaliser; CapiFinalization runs them newest first, once each.

namespace korvel::signcore {

using TCapiFinalizer = void (*)();
// Registers Proc once (a second registration of the same function is ignored).
void AddCapiFinalizer(TCapiFinalizer Proc);
// Runs and forgets the registered finalisers; a second call finds none. An exception of
// one finaliser does not stop the others. Nothing once the process is exiting (below):
// a client's Qn_FinitLibrary from a late exit handler finds the engine's state destroyed.
void CapiFinalization();

// The process is ending through exit(): from here on the exit handlers destroy static
// objects and other libraries' state in an order nobody controls, so the engine frees
// nothing any more and leaves its memory to the end of the process; the library then stays
// mapped until the process ends, also when a client lets it go from a later exit handler.
// Set by an exit handler the library registers when it is loaded; an unload by dlclose
// runs first and never sees it.
void NoteProcessExit();
bool ProcessExiting();

}  // namespace korvel::signcore
