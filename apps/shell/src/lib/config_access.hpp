#pragma once
// The application configuration and the embedded page (config module).
#include "config/app_config.hpp"
#include "config/assets.hpp"
