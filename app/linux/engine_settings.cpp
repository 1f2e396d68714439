// The web engine's settings for this program and for the engine's processes, which inherit
// its environment. They are made in a library of their own because the engine chooses its
// allocator while its libraries are loaded, before main() runs: this library needs only the
// C library and is named last among the program's libraries, so the loader initialises it
// before the engine's. (A function in main.cpp cannot be early enough: the program's own
// initialisers run after every library's, and in its pre-initialisation functions the C
// library has no environment yet.)
//
// The page's script is small and mostly waits: interpreted, it costs the same CPU and
// start-up time as compiled, and the web process keeps 6 MiB less (no compiled code, no
// compiler threads) and no writable executable memory. Its heap is a few MiB, which one
// marking thread collects: the engine's default, a helper per core, woke seven threads
// several times a second for it.
//
// The engine's own allocator keeps a scavenger thread in each of its processes, waking
// several times a second to hand back what was freed; for this page it cost a fifth of the
// idle CPU of the web process and a third of this program's. The C library's allocator
// does without, and with the engine's allocator go its cages: tens of GiB of reserved
// address space that guard compiled script, which this program does not run.
//
// The C library's allocator then needs two settings of its own. Each capture passes a few
// blocks of several hundred KiB through both processes (the picture, its Base64 text, the
// record); by default the allocator raises its threshold for giving such blocks their own
// mapping after the first is freed, and later ones stay in its heap, which grew by 9 MiB in
// the web process over the first captures and kept growing. A fixed threshold (its default
// value) hands each back when it is freed. And two arenas are enough for these processes'
// few busy threads: each further arena keeps its own free memory.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// The names this library set, comma-separated. A value already set by whoever started the
// program (JSC_useJIT=1, say) is theirs: it is kept, and passed on to what the program starts.
char made[160];

void set(const char* name, const char* value) {
  if (std::getenv(name) != nullptr || setenv(name, value, 0) != 0) return;
  if (made[0] != '\0') std::strncat(made, ",", sizeof made - std::strlen(made) - 1);
  std::strncat(made, name, sizeof made - std::strlen(made) - 1);
}

constexpr int kMmapThreshold = 128 * 1024;
constexpr int kArenas = 2;

[[gnu::constructor]] void make_engine_settings() {
  set("JSC_useJIT", "0");
  set("JSC_numberOfGCMarkers", "1");
  set("Malloc", "1");
  // For the engine's processes, read as they start; this process started already and is
  // told directly, unless whoever started it chose otherwise.
  const bool threshold_given = std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr;
  const bool arenas_given = std::getenv("MALLOC_ARENA_MAX") != nullptr;
  set("MALLOC_MMAP_THRESHOLD_", "131072");
  set("MALLOC_ARENA_MAX", "2");
  if (!threshold_given) mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  if (!arenas_given) mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace

extern "C" [[gnu::visibility("default")]] const char* pendula_engine_settings_made() {
  return made;
}
