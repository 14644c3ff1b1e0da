#pragma once
// How the C library's allocator holds memory the program has freed.
#include <cstddef>
#include <string>

namespace korvel::platform {

// Blocks of this size and more are large: documents, request bodies, replies.
constexpr size_t cLargeBlock = size_t(1) << 20;

// The allocator serves each thread from an arena of its own and keeps what the thread
// frees there for that arena's next requests. By default it also raises the size from
// which it maps a block on its own to the largest block freed so far (up to 32 MiB): after
// one large document every arena keeps the large buffers its thread last held, memory
// no budget counts, and many connection threads at once hold many of them. Called at the
// program's start, before its threads: from now on every block of cLargeBlock bytes or
// more is mapped on its own and goes back to the system when freed (the buffers the
// server keeps for the next bodies it keeps itself, counted in its budget). False when the
// allocator does not take the setting (a sanitiser's allocator of its own).
bool ReturnLargeBlocksToSystem();

// Where GiveBackBuffer sends the buffers it is given: the web server, which keeps large
// ones a short while, counted in its body budget, for the bodies of later requests, and
// frees the rest. Set once at the program's start; nullptr sends nothing anywhere.
using TBufferSink = void (*)(std::string&& Buffer);
void SetBufferSink(TBufferSink Sink);

// A large buffer its holder no longer needs (an object's document that a new one
// replaces): the next body received into it finds its pages mapped already, where a
// fresh buffer's pages are each mapped and zeroed by the kernel, which costs more the
// more threads of the program do it at once. Freed here when no sink is set.
void GiveBackBuffer(std::string&& Buffer);

}  // namespace korvel::platform
