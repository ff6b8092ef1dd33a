// Moved to the test-support library; kept while tests still include it from here.
#pragma once
#include "support/backend_world.h"
