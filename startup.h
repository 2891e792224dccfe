#pragma once
// The start-up sequence of the running service: logs, driver check, shared session registry and
// the front ends.

class Program;

void RunStartupSequence(Program& program);
