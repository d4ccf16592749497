// GIFs and clip links in the chat, in Chromium against the service double
// (which also answers as the GIF service and the clip page host): a GIF found
// by search is sent as a link and favourited, in the picker and on the
// message, and the favourites roam with the client configuration; a shared clip picked from the composer's clip menu shows as a clip
// card with its statistics.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite({ hosts: ['api.klipy.com', 'static.klipy.com', 'clips.tolva.app'] });

async function openGeneral() {
  const { server, general } = env.double.seed;
  const s = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`);
  await s.page.locator('[data-chat-area] [data-composer-field]').waitFor({ timeout: 20_000 });
  return s;
}

const favourites = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('tolva_gif_favourites') ?? '[]').map((f) => f.slug));

test('a GIF found by search is sent as its link and favourited', async () => {
  const { page, context, errors } = await openGeneral();
  try {
    await page.locator('[data-composer-gifs]').click();
    await page.locator('[data-gif-tile="cat"]').waitFor();
    await page.locator('[data-gif-search]').fill('party');
    const tile = page.locator('[data-gif-tile="party-party"]');
    await tile.waitFor();
    // the heart favourites without sending
    await page.locator('[data-gif-heart="party-party"]').click();
    assert.equal(await page.locator('[data-gif-heart="party-party"]').innerText(), '♥');
    assert.deepEqual(await favourites(page), ['party-party']);
    assert.equal(env.double.control.messages().length, 1);
    // the favourites roam with the client configuration
    await waitFor(() => env.double.control.clientConfig({ user: 'alice' }).config?.gifFavourites?.[0]?.slug === 'party-party', { what: 'the roamed favourites' });

    await tile.click();
    const sent = 'https://static.klipy.com/gifmedia/party-party-hd.webp#w=480&h=270';
    await waitFor(() => env.double.control.messages().some((m) => m.content === sent), { what: 'the GIF link sent' });
    await waitFor(() => env.double.control.clipLog().gifShares.some((s) => s.slug === 'party-party'), { what: 'the share report' });
    const searches = env.double.control.clipLog().gifSearches;
    assert.ok(searches.some((s) => s.kind === 'search' && s.q === 'party' && s.page === 1));

    // the message shows the GIF with its heart, which toggles the favourite
    const heart = page.locator('[data-message-row] [data-gif-favourite]');
    await heart.waitFor();
    assert.equal(await heart.innerText(), '♥');
    await heart.click();
    await waitFor(async () => (await heart.innerText()) === '♡', { what: 'unfavourited' });
    assert.deepEqual(await favourites(page), []);
    await heart.click();
    await waitFor(async () => (await favourites(page)).length === 1, { what: 'favourited from the message' });

    // the picker's favourites tab lists it
    await page.locator('[data-composer-gifs]').click();
    await page.locator('[data-gif-tab="favourites"]').click();
    assert.equal(await page.locator('[data-gif-tab="favourites"]').innerText(), '♥ Favourites (1)');
    assert.equal(await page.locator('[data-gif-picker] [data-gif-tile]').count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a shared clip picked in the composer shows as a clip card', async () => {
  const { id } = env.double.control.seedClip({ user: 'alice', name: 'Big play' });
  const { page, context, errors } = await openGeneral();
  try {
    await page.locator('[data-composer-clips]').click();
    await page.locator(`[data-clip-pick="${id}"]`).click();
    const link = `https://clips.tolva.app/${id}`;
    await waitFor(() => env.double.control.messages().some((m) => m.content === link), { what: 'the clip link sent' });
    const card = page.locator(`[data-clip-embed="${id}"]`);
    await card.waitFor();
    // statistics arrive; a like counts once and is kept locally
    const like = card.locator('[data-clip-like]');
    await like.waitFor();
    assert.equal(await like.innerText(), '♡ 0');
    await like.click();
    await waitFor(async () => (await like.innerText()) === '♥ 1', { what: 'liked' });
    assert.equal(await page.evaluate((k) => localStorage.getItem(`tolva-clip-liked:${k}`), id), '1');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
