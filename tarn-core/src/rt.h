// The task runtime and its waitable primitives.
#pragma once

#include "tarn_core/rt/channel.h"
#include "tarn_core/rt/sync.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/rt/watch.h"
