// Set-ups shared by the browser specs. Each registers the file's before/after
// hooks and answers an object whose fields are filled in before the first test.
import { after, before } from 'node:test';
import { launchChromium, startSite } from './chromium.mjs';
import { startServiceDouble } from '../../service-double/index.mjs';

/** The built front end served as the service's origin, and a Chromium that reaches it. */
export function useSite() {
  const env = {};
  before(async () => {
    env.site = await startSite();
    env.browser = await launchChromium(env.site);
  });
  after(async () => {
    await env.browser?.close();
    await env.site?.close();
  });
  return env;
}

/**
 * The service double, page modules bundled against it by `bundler(url)`
 * (bundleAuth, bundleHub), a Chromium and one browser context.
 */
export function useDouble(bundler, doubleOptions) {
  const env = {};
  before(async () => {
    env.double = await startServiceDouble(doubleOptions);
    env.bundle = await bundler(env.double.url);
    env.browser = await launchChromium();
    env.context = await env.browser.newContext();
  });
  after(async () => {
    await env.browser?.close();
    await env.double?.close();
  });
  return env;
}
