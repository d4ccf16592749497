export { ContinueScreen } from '../../screens/auth/ContinueScreen';
