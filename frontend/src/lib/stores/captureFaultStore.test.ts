// Capture faults: which errors are faults, their wording per surface, the
// details a user copies, and one fault shown at a time.
import { describe, expect, it } from 'vitest';
import { captureFaultFor, useCaptureFaultStore, type CaptureKind, type FaultContext } from './captureFaultStore';

const web: FaultContext = { wording: 'web', mediaDevices: true, version: '8.17.5', userAgent: 'UA/1' };
const windows: FaultContext = { ...web, wording: 'windows' };
const desktop: FaultContext = { ...web, wording: 'desktop' };
const err = (name: string, message = '') => Object.assign(new Error(message), { name });

describe('capture faults', () => {
  it.each<[CaptureKind, string, string, FaultContext, string | null, string | null]>([
    ['microphone', 'NotAllowedError', '', web, "Tolva can't use the microphone", "Allow the microphone for this site in the browser's address bar."],
    ['camera', 'PermissionDeniedError', '', windows, "Tolva can't use the camera", 'Allow apps to use the camera in the Windows privacy settings.'],
    ['camera', 'SecurityError', '', desktop, "Tolva can't use the camera", "Allow the camera for this site in the browser's address bar."],
    ['screen', 'NotAllowedError', 'Permission denied by system', desktop, 'Screen recording is off', 'Allow screen recording for Tolva in your system settings.'],
    ['camera', 'NotFoundError', '', web, 'No camera found', 'Connect a camera and try again.'],
    ['microphone', 'OverconstrainedError', '', web, 'No microphone found', 'Connect a microphone and try again.'],
    ['screen', 'NotFoundError', '', web, 'Nothing to share', 'No screen or window can be shared right now.'],
    ['camera', 'NotReadableError', 'Could not start video source', web, 'The camera is busy', 'Another app is using the camera. Close it and try again.'],
    ['microphone', 'AbortError', '', web, 'The microphone is busy', 'Another app is using the microphone. Close it and try again.'],
    ['camera', 'InvalidStateError', '', web, 'Sharing cancelled', 'Nothing was shared.'],
    ['camera', 'TrackStartError', 'driver gone', web, 'The camera failed', 'Something went wrong: driver gone'],
    // a share the user cancelled, and errors that are not capture errors
    ['screen', 'NotAllowedError', 'Permission denied by user', web, null, null],
    ['screen', 'NotAllowedError', 'The picker was dismissed', web, null, null],
    ['screen', 'InvalidStateError', '', web, null, null],
    ['camera', 'TypeError', 'x is undefined', web, null, null],
    ['screen', 'Error', 'native capture failed', desktop, null, null],
  ])('%s %s "%s"', (kind, name, message, c, title, body) => {
    const f = captureFaultFor(kind, err(name, message), c);
    expect(f && { title: f.title, body: f.body }).toEqual(title === null ? null : { title, body });
    // this surface never offers a privacy pane or a relaunch
    expect(f?.action).toBeUndefined();
    expect(f?.needsRelaunch).toBeUndefined();
  });

  it('without media devices: the browser needs a secure page, a desktop lacks the support; only a failure carries details', () => {
    expect(captureFaultFor('camera', err('TypeError'), { ...web, mediaDevices: false })).toEqual({ kind: 'camera', title: 'The browser blocked the camera', body: 'The page has to be opened over a secure connection.' });
    const d = captureFaultFor('microphone', err('TypeError', 'no getUserMedia'), { ...desktop, mediaDevices: false });
    expect(d).toMatchObject({ title: "Can't reach the microphone", body: "This development build can't use microphone." });
    expect(d?.details).toBe('device: microphone\nerror: TypeError: no getUserMedia\napp: tolva 8.17.5 (desktop)\nua: UA/1');
    expect(captureFaultFor('camera', err('TrackStartError'), web)?.details).toBe('device: camera\nerror: TrackStartError: (no message)\napp: tolva 8.17.5 (web)\nua: UA/1');
    expect(captureFaultFor('camera', err('NotFoundError'), web)?.details).toBeUndefined();
  });

  it('a fault is stored only while none is shown; the report answers the fault either way', () => {
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: async () => null }, configurable: true });
    const store = useCaptureFaultStore.getState();
    store.dismissCaptureFault();
    expect(store.reportCaptureFault('camera', err('TypeError'))).toBeNull();
    expect(useCaptureFaultStore.getState().fault).toBeNull();
    const first = store.reportCaptureFault('camera', err('NotReadableError'));
    const second = store.reportCaptureFault('microphone', err('NotFoundError'));
    expect(second?.kind).toBe('microphone');
    expect(useCaptureFaultStore.getState().fault).toBe(first);
    store.dismissCaptureFault();
    expect(useCaptureFaultStore.getState().fault).toBeNull();
    delete (navigator as { mediaDevices?: unknown }).mediaDevices;
  });
});
