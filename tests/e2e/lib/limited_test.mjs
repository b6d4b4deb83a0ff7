// Each whole-system test runs under its own time limit. node's
// --test-timeout would bound every test file as a whole as well, so on a
// slow machine a file failed although each of its tests passed in time; the
// limit is set per test here instead, and tests/e2e/run bounds the whole run.
import { test as nodeTest } from 'node:test';

export const TEST_LIMIT_MS = 120_000;

export function test(name, fn) {
  return nodeTest(name, { timeout: TEST_LIMIT_MS }, fn);
}
