// The sign-in panel in Chromium, with a fake shell and a controlled clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite } from './harness.mjs';
import { signedIn, signedOut } from './fixtures.mjs';

const suite = browserSuite();

const CODE = {
  device_code: 'dev-code-1',
  user_code: 'ABCD-1234',
  verification_url: 'https://wisko.example/device',
  interval_secs: 5,
  expires_in: 600,
};

const choice = (w) => ({
  google: w.page.locator('.signin-choice .btn').first(),
  email: w.page.getByRole('button', { name: 'Continue with email' }),
  code: w.page.getByRole('button', { name: 'Sign in with a code from another device' }),
});

test('before the node is ready the choices are disabled and the first reads "Starting…"', async () => {
  const w = await suite.session.open({ state: signedOut({ node_ready: false }) });
  const c = choice(w);
  assert.equal(await c.google.innerText(), 'Starting…');
  for (const b of [c.google, c.email, c.code]) assert.equal(await b.isDisabled(), true);
  assert.equal(await w.page.getByTitle('Signed out').count(), 1);

  await w.emit('wisko://state', signedOut({ node_ready: true }));
  assert.equal(await c.google.innerText(), 'Continue with Google');
  for (const b of [c.google, c.email, c.code]) assert.equal(await b.isDisabled(), false);
  assert.deepEqual(w.problems, []);
});

test('code sign-in shows the code, polls once per interval until approved, toasts "Signed in"', async () => {
  const w = await suite.session.open({
    state: signedOut({ node_ready: true }),
    answers: {
      login_start: [{ result: CODE }],
      login_poll: [{ result: false }, { result: false }, { result: true }],
    },
  });
  await choice(w).code.click();
  await w.tick(50);
  assert.equal(await w.page.getByRole('group', { name: 'Device code' }).innerText(), 'ABCD-1234');
  assert.deepEqual(await w.calls('open_url'), [{ cmd: 'open_url', args: { url: CODE.verification_url } }]);
  const polls = async () => (await w.calls('login_poll')).length;
  assert.equal(await polls(), 0, 'no poll at once');
  await w.tick(4900);
  assert.equal(await polls(), 0, 'no poll before one interval');
  await w.tick(100);
  assert.equal(await polls(), 1);
  await w.tick(5000);
  assert.equal(await polls(), 2);
  await w.tick(5000);
  assert.equal(await polls(), 3);
  assert.deepEqual(await w.toasts(), ['Signed in']);
  assert.deepEqual((await w.calls('login_poll'))[0].args, { deviceCode: 'dev-code-1' });
  await w.tick(30000);
  assert.equal(await polls(), 3, 'polling ends once signed in');
  // The panel stays until the engine's next state says signed in.
  await w.emit('wisko://state', signedIn());
  assert.equal(await w.page.locator('.signin').count(), 0);
  assert.equal(await w.page.getByRole('textbox', { name: 'Search people or enter an email' }).count(), 1);
});

test('"Signed in" shows also when the signed-in state ends the panel before the poll answers', async (t) => {
  // The engine applies the sign-in, and so sends the signed-in state, before it answers the poll.
  const cases = [
    ['the poll answers true after the state', { result: true }, ['Signed in']],
    ['a failure after the state says nothing', { error: 'device auth denied' }, []],
  ];
  for (const [name, answer, toasts] of cases) {
    await t.test(name, async () => {
      const w = await suite.session.open({
        state: signedOut({ node_ready: true }),
        answers: { login_start: [{ result: CODE }], login_poll: [{ later: true }] },
      });
      await choice(w).code.click();
      await w.tick(5000);
      assert.equal((await w.calls('login_poll')).length, 1);
      await w.emit('wisko://state', signedIn());
      assert.equal(await w.page.locator('.signin').count(), 0, 'the panel is gone');
      await w.settle('login_poll', answer);
      assert.deepEqual(await w.toasts(), toasts);
      await w.tick(30_000);
      assert.equal((await w.calls('login_poll')).length, 1, 'no poll after the panel went');
      assert.deepEqual(w.problems, []);
    });
  }
});

test('a failed engine start shows instead of "Starting…", also when it came before the first state', async (t) => {
  const cases = [
    ['while the page runs', false],
    ['before the first state', true],
  ];
  for (const [name, early] of cases) {
    await t.test(name, async () => {
      const w = await suite.session.open({
        state: signedOut({ node_ready: false }),
        answers: early ? { get_state: [{ hold: true }] } : {},
      });
      await w.emit('wisko://fatal', 'identity.key is malformed');
      if (early) await w.emit('wisko://state', signedOut({ node_ready: false }));
      const c = choice(w);
      assert.equal(await c.google.innerText(), "Couldn't start");
      for (const b of [c.google, c.email, c.code]) assert.equal(await b.isDisabled(), true);
      assert.equal(await w.page.getByRole('alert').innerText(), 'Engine error: identity.key is malformed');
      await w.tick(7000);
      assert.deepEqual(await w.toasts(), [], 'the toast has gone');
      assert.equal(await w.page.getByRole('alert').count(), 1, 'the panel still says it');
      assert.deepEqual(w.problems, []);
    });
  }
});

test('a code attempt ends on denial, on expiry and on Cancel', async (t) => {
  const cases = [
    {
      name: 'denied in the browser',
      code: CODE,
      polls: [{ result: false }, { error: 'device auth denied' }],
      run: 10_000,
      toast: ['Sign-in was denied in the browser.'],
      count: 2,
    },
    {
      name: 'expired, reported by the engine',
      code: CODE,
      polls: [{ error: 'device auth expired' }],
      run: 5000,
      toast: ['The code expired — start again.'],
      count: 1,
    },
    {
      name: 'expires_in passed: the answer after it ends the attempt without another poll',
      code: { ...CODE, expires_in: 12 },
      polls: [{ result: false }],
      run: 15_000,
      toast: ['The code expired — start again.'],
      count: 3,
    },
    {
      name: 'other failures are silent and polling goes on',
      code: CODE,
      polls: [{ error: 'calling /api/auth/device/poll' }, { error: '500 /api/auth/device/poll: oops' }, { result: false }],
      run: 15_000,
      toast: [],
      count: 3,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const w = await suite.session.open({
        state: signedOut({ node_ready: true }),
        answers: { login_start: [{ result: c.code }], login_poll: c.polls },
      });
      await choice(w).code.click();
      await w.tick(c.run);
      assert.equal((await w.calls('login_poll')).length, c.count);
      assert.deepEqual(await w.toasts(), c.toast);
      await w.tick(20_000);
      if (c.toast.length) {
        assert.equal((await w.calls('login_poll')).length, c.count, 'no poll after the end');
        assert.equal(await choice(w).code.isVisible(), true, 'back to the choice');
      }
    });
  }
  await t.test('Cancel stops polling at once', async () => {
    const w = await suite.session.open({
      state: signedOut({ node_ready: true }),
      answers: { login_start: [{ result: CODE }], login_poll: [{ result: false }] },
    });
    await choice(w).code.click();
    await w.tick(5000);
    assert.equal((await w.calls('login_poll')).length, 1);
    await w.page.getByRole('button', { name: 'Cancel' }).click();
    await w.tick(60_000);
    assert.equal((await w.calls('login_poll')).length, 1);
    assert.equal(await choice(w).code.isVisible(), true);
  });
});

test('browser sign-in opens the right address and expires', async (t) => {
  const APP = { pending: 'p1', google_url: 'https://g.example/x', email_url: 'https://wisko.example/email', expires_in: 300 };
  const cases = [
    ['Google', 'Continue with Google', APP, APP.google_url, APP.google_url],
    ['Google without google_url opens email_url', 'Continue with Google', { ...APP, google_url: null }, APP.email_url, APP.email_url],
    ['email, then "Open the browser again" opens google_url', 'Continue with email', APP, APP.email_url, APP.google_url],
  ];
  for (const [name, button, answer, first, again] of cases) {
    await t.test(name, async () => {
      const w = await suite.session.open({
        state: signedOut({ node_ready: true }),
        answers: { login_start_app: [{ result: answer }] },
      });
      await w.page.getByRole('button', { name: button }).click();
      await w.tick(50);
      await w.page.getByText('Finish signing in in your browser — this screen updates by itself.').waitFor();
      await w.page.getByRole('button', { name: 'Open the browser again' }).click();
      await w.tick(50);
      assert.deepEqual((await w.calls('open_url')).map((c) => c.args.url), [first, again]);
      await w.tick(300_000);
      assert.deepEqual(await w.toasts(), ['The sign-in link expired — try again.']);
      assert.equal(await choice(w).code.isVisible(), true);
    });
  }
  await t.test('an unreachable directory keeps the choice', async () => {
    const w = await suite.session.open({
      state: signedOut({ node_ready: true, api_base: 'https://dir.wisko.example' }),
      answers: { login_start_app: [{ error: 'calling /api/auth/app/start' }] },
    });
    await w.page.getByRole('button', { name: 'Continue with email' }).click();
    await w.tick(50);
    assert.deepEqual(await w.toasts(), ["Can't reach dir.wisko.example — check your connection and try again."]);
    assert.equal(await choice(w).email.isDisabled(), false);
  });
});

test('copying the code twice within 1,500 ms keeps "Copied" until 1,500 ms after the first copy', async () => {
  const w = await suite.session.open({
    state: signedOut({ node_ready: true }),
    answers: { login_start: [{ result: CODE }], login_poll: [{ result: false }] },
  });
  await choice(w).code.click();
  await w.tick(50);
  await w.page.getByRole('button', { name: 'Copy code' }).click();
  await w.tick(50);
  assert.equal(await w.page.evaluate(() => navigator.clipboard.readText()), 'ABCD-1234');
  await w.tick(950);
  await w.page.getByRole('button', { name: 'Copied' }).click();
  await w.tick(400);
  assert.equal(await w.page.getByRole('button', { name: 'Copied' }).count(), 1);
  await w.tick(150);
  assert.equal(await w.page.getByRole('button', { name: 'Copy code' }).count(), 1);
});

test('a keyring that holds the sign-in back: the panel says why, asks again once a click, until it is not', async (t) => {
  const cases = [
    {
      name: 'locked',
      state: { keychain_locked: true, keychain: 'locked' },
      text: "Your keyring is locked, so Wisko can't read your sign-in. Sign in below and unlock the keyring when asked.",
      again: 'Unlock the keyring',
    },
    {
      name: 'unreadable',
      state: { keychain: 'unreadable' },
      text: "Wisko couldn't reach your keyring, so it can't read your sign-in. Try again, or sign in below.",
      again: 'Try again',
    },
    { name: 'reading', state: { keychain: 'reading' }, text: 'Reading your sign-in from the keyring…', again: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const w = await suite.session.open({ state: signedOut({ node_ready: true, ...c.state }) });
      const hint = w.page.locator('.signin-hint');
      assert.equal(await (c.again ? hint.locator('p') : hint).textContent(), c.text);
      // While the keyring is read, its sign-in may still come back: no sign-in starts meanwhile.
      assert.equal(await choice(w).email.isDisabled(), c.again === null);
      const button = w.page.getByRole('button', { name: c.again ?? 'Try again' });
      if (c.again) {
        await button.click();
        assert.deepEqual(await w.calls('unlock_keychain'), [{ cmd: 'unlock_keychain', args: {} }]);
      } else {
        assert.equal(await button.count(), 0);
      }
      await w.emit('wisko://state', signedOut({ node_ready: true }));
      assert.equal(await hint.textContent(), 'Sign in to see your devices and people.');
    });
  }
});
