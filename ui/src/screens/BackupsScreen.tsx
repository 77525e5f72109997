import { PlaceholderScreen } from './PlaceholderScreen';

export function BackupsScreen() {
  return <PlaceholderScreen screen="backups" navKey="backups" />;
}
