// A program the allocator test starts, built without the sanitisers (they bring an
// allocator of their own): the C library's allocator as the program has it. With the
// argument "return" it calls ReturnLargeBlocksToSystem first, as the program does at its
// start. Then it does what a server does after one large document: a block of 8 MiB is
// freed, and 16 threads each hold a buffer of 4 MiB at once (a body, a decoded document,
// a reply) and free it, twice. It prints what the allocator holds free in its arenas when
// all is freed: "held <bytes>"; exit code 2 when the setting was not taken.
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Allocator.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "return") == 0 && !korvel::platform::ReturnLargeBlocksToSystem()) return 2;
  constexpr size_t kMiB = size_t(1) << 20;
  constexpr int kThreads = 16;
  auto touch = [](size_t Size) {
    char* p = static_cast<char*>(std::malloc(Size));
    if (!p) std::abort();
    std::memset(p, 1, Size);
    return p;
  };
  std::free(touch(8 * kMiB));
  std::barrier<> allHold(kThreads);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        char* buffer = touch(4 * kMiB);
        allHold.arrive_and_wait();
        std::free(buffer);
      });
    for (auto& t : threads) t.join();
  }
  std::printf("held %zu\n", mallinfo2().fordblks);
  return 0;
}
