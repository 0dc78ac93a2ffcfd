// The program quonix.
#include "run.hpp"

int main() { quon_app_lib::run(); }
