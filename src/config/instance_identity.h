// Instance identity: the EC2 instance id learnt once at start-up from the
// instance-metadata service and stored in Config::AwsInstanceId.
#pragma once

#include "config/config.h"

namespace qcla {

// Looks up the instance id and, on a usable answer, writes it into
// config.AwsInstanceId. Never fails the loading: a failed lookup logs one
// CRITICAL line and keeps the configured value; an answer that is not 1 to
// 64 letters, digits and dashes logs one WARNING and keeps it too.
// Honours AWS_EC2_METADATA_DISABLED and AWS_EC2_METADATA_SERVICE_ENDPOINT.
void setInstanceId(Config& config);

}  // namespace qcla
