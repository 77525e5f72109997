import { PlaceholderScreen } from './PlaceholderScreen';

export function TerminalsScreen() {
  return <PlaceholderScreen screen="terminals" navKey="terminals" />;
}
