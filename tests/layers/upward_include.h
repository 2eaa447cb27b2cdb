// A base-layer header that reaches up into the trading layer, for the include check's own test.
#pragma once

#include <string>

#include "core/base/result.h"
#include "core/trading/records.h"
