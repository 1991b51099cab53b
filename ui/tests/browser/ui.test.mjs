// One browser for every browser test of the UI: the suites below share it and open a page each.
import { after, before } from 'node:test';
import { Browser, FakePlatform, recordBackend } from './harness.mjs';
import startup from './startup.suite.mjs';
import signin from './signin.suite.mjs';
import wizard from './wizard.suite.mjs';
import updates from './updates.suite.mjs';
import fullstack from './fullstack.suite.mjs';
import client from './client.suite.mjs';
import settings from './settings.suite.mjs';
import dependencies from './dependencies.suite.mjs';
import permissions from './permissions.suite.mjs';
import logs from './logs.suite.mjs';
import actions from './actions.suite.mjs';

const env = {};
before(async () => {
  env.browser = await new Browser().start();
  env.platform = await new FakePlatform().start();
  // the scripted stand-in's answers are held against the real backend's
  if (process.env.MIREL_IPC_HARNESS && process.env.MIREL_SIDECAR_STANDIN) env.browser.recorded = await recordBackend(env);
});
after(async () => {
  await env.browser?.stop();
  await env.platform?.close();
});

startup(env);
signin(env);
wizard(env);
updates(env);
client(env);
settings(env);
dependencies(env);
permissions(env);
logs(env);
actions(env);
fullstack(env);
