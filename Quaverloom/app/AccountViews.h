#pragma once

// The sign-in sheet and the account popover live with the accounts.
#include "account/AccountViews.h"
