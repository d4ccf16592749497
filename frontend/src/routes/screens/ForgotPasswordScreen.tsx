export { ForgotPasswordScreen } from '../../screens/auth/ForgotPasswordScreen';
