#pragma once
// Everything of the CLAP ABI that this project declares.

#include "core/clap/events.h"
#include "core/clap/ext.h"
#include "core/clap/plugin.h"
#include "core/clap/process.h"
#include "core/clap/vst3_info.h"
