#pragma once

// The server address is compiled in beside the identity service's, with the accounts.
#include "account/AccountConfig.h"
