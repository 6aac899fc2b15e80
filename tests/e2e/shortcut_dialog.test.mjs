// The desktop asks the user about the dictation shortcut and the user takes
// 30 s to answer (GNOME 48's dialog, played by tests/fakes/fake_portal.py in
// front of a real mutter 43): meanwhile the window is up and answers, and a
// key binding's "kalvora --dictate" is answered at once; once the dialog is
// answered the program holds the key the desktop bound.
import assert from 'node:assert/strict';
import { PAGE_READY, e2eTest } from './lib/harness.mjs';
import { usePortalDesktop } from './lib/portal_desktop.mjs';

const PICKED = 'Ctrl+Alt+D';
const DIALOG_S = 30;

const desk = usePortalDesktop('GNOME', { fakePortal: ['--consent-delay', String(DIALOG_S), '--user-picks', PICKED] });

e2eTest(
  desk,
  'while the shortcut dialog stays open 30 s, the window answers and --dictate is taken; then the key bound is the one held',
  async (ctx) => {
    const { program, session } = await ctx.launch({ ready: PAGE_READY });
    const asked = async () => (await ctx.desktop.portalCall('test.FakePortal.Calls')).includes('GlobalShortcuts.BindShortcuts');
    while (!(await asked())) await new Promise((r) => setTimeout(r, 100));
    // The dialog is answered DIALOG_S after it was asked: nothing is bound yet.
    const answer = await session.call('get_hotkey');
    assert.ok(answer.ok, JSON.stringify(answer));
    assert.equal(answer.value.bound, undefined, JSON.stringify(answer));
    const toggled = await program.launchAgain(['--dictate', 'toggle']);
    assert.equal(toggled.status, 0, toggled.stderr);
    const again = await program.launchAgain(['--dictate', 'toggle']);
    assert.equal(again.status, 0, again.stderr);
    assert.doesNotMatch(await program.stderr(), /\[hotkey\] the desktop bound dictation to/);

    const end = Date.now() + (DIALOG_S + 30) * 1000;
    let held;
    while ((held = await session.call('get_hotkey')).value?.bound !== PICKED) {
      assert.ok(Date.now() < end, `the key held: ${JSON.stringify(held)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    const log = await program.stderr();
    assert.ok(log.includes(`[hotkey] the desktop bound dictation to ${PICKED}\n`), log);
  },
  { timeout: (DIALOG_S + 90) * 1000 },
);
