// The program a user starts.
#include "shell_app.hpp"

int main(int argc, char** argv) { return wisko_desktop::shell::gtk::run(argc, argv, {}); }
