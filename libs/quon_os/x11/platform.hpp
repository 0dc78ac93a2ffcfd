#pragma once
// The platform object moved to quon_os/platform.hpp (it serves every desktop); this name stays for the callers that
// still include it.
#include "quon_os/platform.hpp"
