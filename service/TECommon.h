// The service core's common pieces, one header per topic.
#pragma once

#include "Conversions.h"
#include "Diagnostics.h"
#include "LogVariableSet.h"
#include "MessageHandler.h"
#include "TSMap.h"
#include "VariableSet.h"
