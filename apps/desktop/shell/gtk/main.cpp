// The program a user starts.
#include "shell_app.hpp"
#include "wisko_base/heap.hpp"

int main(int argc, char** argv) {
  wisko_base::keep_freed_heap_memory();
  return wisko_desktop::shell::gtk::run(argc, argv, {});
}
