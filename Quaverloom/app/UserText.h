#pragma once

// The labels for user-supplied text live with the shared widgets.
#include "ui/UserText.h"
