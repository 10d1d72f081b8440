/*
 * Passes the arguments to vlt::node::Main, whose result becomes the exit status.
 */
#include "cmd/vltd/node.h"

int main(int argc, char** argv) { return vlt::node::Main(argc, argv); }
