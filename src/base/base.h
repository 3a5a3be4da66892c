// The base kit in one include.
#pragma once

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/queue.h"
#include "base/random.h"
#include "base/secret.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/time.h"
#include "base/utf8.h"
