#pragma once
// Periodic jobs on the task runner: the status report and the ADC sample
// snapshot. Each re-schedules itself at its own period.
void report_status();
void send_samples();
