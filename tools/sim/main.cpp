// acqd-sim: plays sensors on pseudo-terminals for 'acqd --device-dir'.  See --help.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "sim_config.h"
#include "simulator.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t unplug_requested = 0;
volatile sig_atomic_t plug_requested = 0;

extern "C" void OnSignal(int number) {
  if (number == SIGUSR1) {
    unplug_requested = 1;
  } else if (number == SIGUSR2) {
    plug_requested = 1;
  } else {
    stop_requested = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  acqd::sim::SimConfig config;
  try {
    config = acqd::sim::ParseSimConfig(argc, argv);
  } catch (const acqd::sim::ConfigError& error) {
    std::cerr << "acqd-sim: " << error.what() << "\n(acqd-sim --help lists the options)\n";
    return 2;
  }
  if (config.help) {
    std::cout << acqd::sim::kSimUsage;
    return 0;
  }

  // The signals are held back except inside the loop's ppoll, so none is missed between a look
  // at the flags and the wait.
  sigset_t handled, wake_mask;
  sigemptyset(&handled);
  for (const int number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&handled, number);
  sigprocmask(SIG_BLOCK, &handled, &wake_mask);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    acqd::sim::Simulator simulator(config);
    return simulator.Run({&stop_requested, &unplug_requested, &plug_requested}, wake_mask);
  } catch (const std::exception& error) {
    std::cerr << "acqd-sim: " << error.what() << "\n";
    return 1;
  }
}
