#include "IdentityFixture.h"
