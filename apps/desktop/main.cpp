// The program quonix.
#include "process/run.hpp"

int main() { quon_app_lib::run(); }
