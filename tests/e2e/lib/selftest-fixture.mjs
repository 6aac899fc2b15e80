// Run by harness.test.mjs as a test file of its own, to see what the harness
// leaves behind when a test passes and when it fails.
import assert from 'node:assert/strict';
import { e2eTest, useDesktop } from './harness.mjs';

const desk = useDesktop();

e2eTest(desk, 'selftest fixture run', async (ctx) => {
  const { session } = await ctx.launch({ env: { KALVORA_TRACE_STARTUP: '1' } });
  await session.screenshotPng();
  assert.equal(process.env.SELFTEST_FAIL, undefined, 'asked to fail');
});
