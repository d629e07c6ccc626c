#include "internal/iot/logic/rdbms/testing_env.h"
