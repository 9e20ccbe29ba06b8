// The status report and sample snapshot are not built yet: the jobs keep
// their place on the task runner and send nothing.
#include "protocol/reports.hpp"

#include "protocol/task.hpp"

void report_status() { task::run(report_status, 100000); }
void send_samples() { task::run(send_samples, 100000); }
