// Every record and enumeration of the service protocol.
#pragma once

#include "models/artifact_registration.hpp"
#include "models/capabilities.hpp"
#include "models/common.hpp"
#include "models/enums.hpp"
#include "models/evidence.hpp"
#include "models/key_access.hpp"
#include "models/policy.hpp"
#include "models/protection_plan.hpp"
