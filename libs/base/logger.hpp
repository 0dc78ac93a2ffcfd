#pragma once
// The levelled records live in base/log.hpp with the plain lines; this name stays for files not moved over yet.
#include "base/log.hpp"
