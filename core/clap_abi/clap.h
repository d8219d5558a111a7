#pragma once
// Everything of the CLAP ABI that this project declares.

#include "core/clap_abi/events.h"
#include "core/clap_abi/ext.h"
#include "core/clap_abi/plugin.h"
#include "core/clap_abi/process.h"
#include "core/clap_abi/vst3_info.h"
