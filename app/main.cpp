// vornish: the heap's demonstration and benchmark program.
#include "app/VornishApp.h"

int main(int argc, char** argv) { return theApp.Main(argc, argv); }
