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
#include <cstdlib>
#include <cstring>

namespace {

// The names this library set, comma-separated. A value already set by whoever started the
// program (JSC_useJIT=1, say) is theirs: it is kept, and passed on to what the program starts.
char made[96];

void set(const char* name, const char* value) {
  if (std::getenv(name) != nullptr || setenv(name, value, 0) != 0) return;
  if (made[0] != '\0') std::strncat(made, ",", sizeof made - std::strlen(made) - 1);
  std::strncat(made, name, sizeof made - std::strlen(made) - 1);
}

[[gnu::constructor]] void make_engine_settings() {
  set("JSC_useJIT", "0");
  set("JSC_numberOfGCMarkers", "1");
  set("Malloc", "1");
}

}  // namespace

extern "C" [[gnu::visibility("default")]] const char* pendula_engine_settings_made() { return made; }
