import { PlaceholderScreen } from './PlaceholderScreen';

export function InstallMatrixScreen() {
  return <PlaceholderScreen screen="matrix" navKey="matrix" />;
}
