// The task runtime and its waitable primitives.
#pragma once

#include "rt/channel.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "rt/token.h"
#include "rt/watch.h"
