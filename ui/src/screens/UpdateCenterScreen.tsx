import { PlaceholderScreen } from './PlaceholderScreen';

export function UpdateCenterScreen() {
  return <PlaceholderScreen screen="upgrades" navKey="upgrades" />;
}
