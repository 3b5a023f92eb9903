// orvalinde_launcher: the desktop program. With the single argument
// --duskline-lifetime-guard it is the agent's guard child; otherwise it reads
// the verification options, builds the application context, writes its start
// lines, takes the single-instance guard, and runs the window event loop
// whose set-up action imports the previous launcher's preferences and starts
// the start-up sequence.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "launcher/app/launcher_app.hpp"
#include "launcher/services/linux/lifetime_guard.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (auto code = launcher::services::run_lifetime_guard(args)) std::exit(*code);
  return launcher::app::run(args);
}
