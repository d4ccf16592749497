import { ScreenSlot } from './ScreenSlot';

/** The operator page's texts are its own (it is not translated). */
export function AdminScreen() {
  return <ScreenSlot title="Operator" />;
}
