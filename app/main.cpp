// vornish: the heap's demonstration and benchmark program.
#include "app/VornishApp.h"

int main(int argc, char** argv) { return vornish::core::theApp.Main(argc, argv); }
