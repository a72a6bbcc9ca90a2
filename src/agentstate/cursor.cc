#include "agentstate/cursor.h"
