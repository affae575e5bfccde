// The one entry of the console module: the program opens the module in the window role only and
// hands it what its command line chose. Plain C types, so that the program and the module agree
// on it without sharing anything else.
#pragma once

extern "C" {

struct AzkConsoleArgs {
    int argc;
    char** argv;
    const char* data_dir;
    const char* conf_path;
    const char* nodo;   // remote station as address:port, empty for none
    const char* token;  // sysop password of the remote station
    int qui;            // do not look for stations on the network
    int non_avviare;    // open the window without starting any station
};

// Runs the window until it closes; the process's exit status.
int azk_console_main(const AzkConsoleArgs* args);
using AzkConsoleMain = int (*)(const AzkConsoleArgs*);

}
