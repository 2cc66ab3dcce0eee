#pragma once

// The account state lives with the accounts; the shell keeps including it by this name.
#include "account/AuthRepository.h"
